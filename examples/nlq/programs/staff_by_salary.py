e, d = Employee.ref(), Department.ref()
result = where(e.department(d), order_by(desc(e.salary))).select(e.name, d.name.alias("department"), e.salary).to_dict()
