e, d = Employee.ref(), Department.ref()
pay = avg(e.salary).per(d)
result = where(e.department(d), pay > 70000).select(d.name, pay.alias("average_salary")).to_dict()
