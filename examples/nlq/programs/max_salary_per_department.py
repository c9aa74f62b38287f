e, d = Employee.ref(), Department.ref()
result = where(e.department(d)).select(d.name, max(e.salary).per(d).alias("highest_salary")).to_dict()
